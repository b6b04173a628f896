// Traffic-control actions: the registry of action kinds, the index space
// of each kind in each namespace, running a filter's action list, and the
// action requests (create, delete, get, flush, dump) over routing netlink.
#include <net/act_api.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/tc_codes.h>
#include <net/tc_filter.h>
#include <net/pkt_cls.h>
#include <uapi/netlink.h>
#include <uapi/rtnetlink.h>
#include <uapi/tc_qdisc.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kmod.h>
#include <zelvo/module_ref.h>
#include <zelvo/netlink.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/rwsem.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

// tcf_action_check_ctrlact accepts plain verdicts up to this value and extended opcodes up to the
// next one. A control code added above either bound is refused with "invalid control action" until
// the bound moves too.
#define TC_ACT_VALUE_MAX TC_ACT_TRAP
#define TC_ACT_EXT_OPCODE_MAX TC_ACT_GOTO_CHAIN
/* The jump count of a TC_ACT_JUMP code. */
#define TC_ACT_JUMP_COUNT_MASK 0x1FF
/* Bounds on one run: repeated calls of one action, and jumps. */
#define TCA_ACT_REPEAT_MAX 32
// The two bounds count differently in tcf_action_exec. An action that keeps asking for a repeat is
// called 32 times before the run gives up. The jump budget is decremented before it is tested, so
// 31 jumps are followed and the 32nd ends the run.
#define TCA_ACT_JUMP_MAX 32
/* Creation requests replayed while an index or kind is busy. */
#define TCA_ACT_ADD_TRIES 10
/* Smallest notification allocated, and the fixed part of a message. */
#define TCA_ACT_MSG_MIN 3840
// tcf_action_list_create adds this once per list, while the 148 below is added once per action by
// tcf_action_dump_size. Both only size the message buffer and are not limits on what may be
// dumped.
#define TCA_ACT_MSG_FIXED 24
#define TCA_ACT_DUMP_FIXED 148

static const char act_load_failed[] = "Failed to load TC action module";

/* A reserved index whose action is not published yet. */
#define ACT_RESERVED ((struct tc_action *)ERR_PTR(-EBUSY))

/* Kinds. */

static LIST_HEAD(act_kinds);
// Held for reading by look-ups and for writing while a kind is added or removed. The module
// reference is taken while it is held, so a kind cannot leave the list between being found and
// being pinned.
static DECLARE_RWSEM(act_kinds_lock);

/* The index-space slot of every kind that has one, for offload walks. */
struct act_net_id {
	struct list_head link;
	unsigned int id;
};
static LIST_HEAD(act_net_ids);
// tcf_action_reoffload_cb takes this inside net_rwsem and outside the lock of an index space. Code
// that already holds an index-space lock must therefore not take this one.
static DEFINE_MUTEX(act_net_ids_lock);

// Refuses a slot number that is already listed, because a second entry would make the offload walk
// visit the same index space twice. The look-up and the insertion share one hold of the mutex, so
// two callers cannot both add the same number.
static int act_net_id_add(unsigned int id)
{
	mutex_lock(&act_net_ids_lock);
	struct act_net_id *e;
	list_for_each_entry(e, &act_net_ids, link) {
		if (e->id == id) {
			mutex_unlock(&act_net_ids_lock);
			return -EEXIST;
		}
	}
	e = (struct act_net_id *)kzalloc(sizeof(*e), GFP_KERNEL);
	if (!e) {
		mutex_unlock(&act_net_ids_lock);
		return -ENOMEM;
	}
	e->id = id;
	list_add_tail(&e->link, &act_net_ids);
	mutex_unlock(&act_net_ids_lock);
	return 0;
}

static void act_net_id_del(unsigned int id)
{
	mutex_lock(&act_net_ids_lock);
	struct act_net_id *e, *n;
	// The _safe iterator keeps the next entry in n, since e is freed inside the loop. One entry at
	// most can match, because act_net_id_add rejects duplicates. An unknown id is ignored.
	list_for_each_entry_safe(e, n, &act_net_ids, link) {
		if (e->id == id) {
			list_del(&e->link);
			kfree(e);
			break;
		}
	}
	mutex_unlock(&act_net_ids_lock);
}

// The namespace state is registered first and the kind joins the list last, so a kind that a
// look-up can find already has its index space. Each failure undoes the earlier steps in reverse
// order. The act, dump and init callbacks are mandatory because other code here calls them without
// a null test, whereas cleanup, walk, lookup and get_fill_size may be null.
int tcf_register_action(struct tc_action_ops *act, struct pernet_operations *ops)
{
	if (!act->act || !act->dump || !act->init)
		return -EINVAL;
	int err = register_pernet_subsys(ops);
	if (err)
		return err;
	if (ops->id) {
		err = act_net_id_add(*ops->id);
		if (err) {
			unregister_pernet_subsys(ops);
			return err;
		}
	}
	down_write(&act_kinds_lock);
	struct tc_action_ops *a;
	list_for_each_entry(a, &act_kinds, head) {
		// Either a shared numeric id or a shared name is a conflict. Name look-ups stop at the
		// first match, so a second kind with the same name could never be reached.
		if (act->id == a->id || !strcmp(act->kind, a->kind)) {
			up_write(&act_kinds_lock);
			if (ops->id)
				act_net_id_del(*ops->id);
			unregister_pernet_subsys(ops);
			return -EEXIST;
		}
	}
	list_add_tail(&act->head, &act_kinds);
	up_write(&act_kinds_lock);
	return 0;
}

// Takes the kind off the list first, so that no new request can find it, and only then tears down
// its namespace state. A kind that was not registered gives -ENOENT and leaves ops untouched.
int tcf_unregister_action(struct tc_action_ops *act, struct pernet_operations *ops)
{
	int err = -ENOENT;

	down_write(&act_kinds_lock);
	struct tc_action_ops *a;
	list_for_each_entry(a, &act_kinds, head) {
		if (a == act) {
			list_del(&act->head);
			err = 0;
			break;
		}
	}
	up_write(&act_kinds_lock);
	if (!err) {
		unregister_pernet_subsys(ops);
		if (ops->id)
			act_net_id_del(*ops->id);
	}
	return err;
}

/* The kind named kind, with a reference on its module; a module going away counts as absent. */
static const struct tc_action_ops *tc_lookup_action_n(const char *kind)
{
	const struct tc_action_ops *found = nullptr;

	if (!kind)
		return nullptr;
	down_read(&act_kinds_lock);
	struct tc_action_ops *a;
	list_for_each_entry(a, &act_kinds, head) {
		if (!strcmp(kind, a->kind)) {
			// try_module_get fails once the module has begun to unload. The loop stops either way,
			// since names are unique in the list. On success the caller owes a module_put on
			// ops->owner.
			if (try_module_get(a->owner))
				found = a;
			break;
		}
	}
	up_read(&act_kinds_lock);
	return found;
}

static const struct tc_action_ops *tc_lookup_action(const struct nlattr *kind)
{
	char name[16];

	// The buffer takes names of up to 15 characters plus the terminator. A longer name is treated
	// as an unknown kind instead of being cut short, which could make it match some other kind.
	if (!kind || nla_strscpy(name, kind, sizeof(name)) < 0)
		return nullptr;
	return tc_lookup_action_n(name);
}

static const struct nla_policy tcf_action_policy[TCA_ACT_MAX + 1] = {
	[TCA_ACT_UNSPEC] = {},
	[TCA_ACT_KIND] = {NLA_STRING, 0, 0, {}},
	[TCA_ACT_OPTIONS] = {NLA_NESTED, 0, 0, {}},
	[TCA_ACT_INDEX] = {NLA_U32, 0, 0, {}},
	[TCA_ACT_STATS] = {},
	[TCA_ACT_PAD] = {},
	[TCA_ACT_COOKIE] = {NLA_BINARY, 0, TC_COOKIE_MAX_SIZE, {}},
	[TCA_ACT_FLAGS] = {NLA_BITFIELD32, 0, 0,
			   {.bitfield32_valid = TCA_ACT_FLAGS_NO_PERCPU_STATS | TCA_ACT_FLAGS_SKIP_HW |
						TCA_ACT_FLAGS_SKIP_SW}},
	[TCA_ACT_HW_STATS] = {NLA_BITFIELD32, 0, 0, {.bitfield32_valid = TCA_ACT_HW_STATS_ANY}},
	[TCA_ACT_USED_HW_STATS] = {},
	[TCA_ACT_IN_HW_COUNT] = {},
};

static int tcf_action_parse(struct nlattr **tb, struct nlattr *nla, struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, TCA_ACT_MAX, (const struct nlattr *)nla_data(nla), nla_len(nla), tcf_action_policy,
			   NL_VALIDATE_LIBERAL, extack);
}

/* An action list: members 1..32, no policy. */
static int tcf_action_list_parse(struct nlattr **tb, struct nlattr *nla, struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, TCA_ACT_MAX_PRIO, (const struct nlattr *)nla_data(nla), nla_len(nla), nullptr,
			   NL_VALIDATE_LIBERAL, extack);
}

// Returns the kind with a module reference that the caller must drop, or an error pointer, never
// null. It may release and retake the rtnl lock, so a caller with rtnl_held set must not rely on
// anything it read under that lock earlier. -EAGAIN means that the kind has just been loaded and
// the request has to start again.
const struct tc_action_ops *tcf_action_kind_load(struct nlattr *nla, u32 flags, bool rtnl_held,
						 struct netlink_ext_ack *extack)
{
	char name[16];

	// With TCF_ACT_POLICE the attribute carries the options of a police action directly and has no
	// kind inside, so the name is fixed and nla is not parsed.
	if (!(flags & TCF_ACT_POLICE)) {
		struct nlattr *tb[TCA_ACT_MAX + 1];
		int err = tcf_action_parse(tb, nla, extack);
		if (err < 0)
			return (const struct tc_action_ops *)ERR_PTR(err);
		if (!tb[TCA_ACT_KIND]) {
			nl_set_err_msg(extack, "TC action kind must be specified");
			return (const struct tc_action_ops *)ERR_PTR(-EINVAL);
		}
		if (nla_strscpy(name, tb[TCA_ACT_KIND], sizeof(name)) < 0) {
			nl_set_err_msg(extack, "TC action name too long");
			return (const struct tc_action_ops *)ERR_PTR(-EINVAL);
		}
	} else {
		strscpy(name, "police", sizeof(name));
	}
	const struct tc_action_ops *ops = tc_lookup_action_n(name);
	if (ops)
		return ops;
	// Loading a module waits for a user-space helper and for the module's own initialisation.
	// Keeping the rtnl lock meanwhile would stall everyone who needs it, or deadlock if the load
	// needs it as well.
	if (rtnl_held)
		rtnl_unlock();
	request_module("act_%s", name);
	if (rtnl_held)
		rtnl_lock();
	ops = tc_lookup_action_n(name);
	if (ops) {
		// The request started without the kind: replay it whole.
		module_put(ops->owner);
		return (const struct tc_action_ops *)ERR_PTR(-EAGAIN);
	}
	// The kind is still absent after the load attempt. -ENOENT ends the request, where -EAGAIN
	// would only make tcf_action_add repeat the same failed load.
	nl_set_err_msg(extack, act_load_failed);
	return (const struct tc_action_ops *)ERR_PTR(-ENOENT);
}

/* Index spaces. */

int tc_action_net_init(struct net_namespace *net, struct tc_action_net *tn, const struct tc_action_ops *ops)
{
	tn->idrinfo = (struct tcf_idrinfo *)kzalloc(sizeof(*tn->idrinfo), GFP_KERNEL);
	if (!tn->idrinfo)
		return -ENOMEM;
	tn->ops = ops;
	tn->idrinfo->net = net;
	mutex_init(&tn->idrinfo->lock);
	// Indices start at 1, which leaves 0 free to mean "choose one for me" in tcf_idr_check_alloc.
	// The walks over an index space also start at 1.
	idr_init_base(&tn->idrinfo->action_idr, 1);
	return 0;
}

// The idrinfo test covers a namespace in which tc_action_net_init failed to allocate. The rtnl
// lock is held across the whole teardown.
void tc_action_net_exit(struct tc_action_net *tn)
{
	rtnl_lock();
	if (tn->idrinfo)
		tcf_idrinfo_destroy(tn->ops, tn->idrinfo);
	rtnl_unlock();
}

// Finds an action or reserves an index. A return of 1 gives the existing action in *a with a new
// reference, plus a binding if bind is set. A return of 0 means that *index is now reserved and *a
// is null; the caller must then create an action for it or give it back with tcf_idr_cleanup.
// -EAGAIN means that the index is in transition and the request should be replayed.
int tcf_idr_check_alloc(struct tc_action_net *tn, u32 *index, struct tc_action **a, int bind)
{
	struct tcf_idrinfo *idrinfo = tn->idrinfo;
	u32 max;

	if (*index) {
		rcu_read_lock();
		struct tc_action *p = (struct tc_action *)idr_find(&idrinfo->action_idr, *index);
		// The slot holds the reservation marker: another request has claimed the index and has not
		// published its action yet. Waiting here is not possible, so the caller retries.
		if (IS_ERR(p)) {
			rcu_read_unlock();
			return -EAGAIN;
		}
		if (p) {
			// A count at 0 means the action is on its way out.
			if (!refcount_inc_not_zero(&p->refcnt)) {
				rcu_read_unlock();
				return -EAGAIN;
			}
			if (bind)
				atomic_inc(&p->bindcnt);
			rcu_read_unlock();
			*a = p;
			return 1;
		}
		rcu_read_unlock();
		// An explicit index limits the allocation to that one number. Asking for 7 searches from 7
		// to 7, so the result is either 7 or -ENOSPC, while asking for 0 searches from 1 to
		// UINT_MAX.
		max = *index;
	} else {
		*index = 1;
		max = UINT_MAX;
	}
	*a = nullptr;
	mutex_lock(&idrinfo->lock);
	// Stores the marker instead of an action, so that concurrent look-ups see the index as busy.
	// With an explicit index, -ENOSPC becomes -EAGAIN below, because the winner's action can be
	// picked up on the next try. With a free choice, *index is still 1 after a failure and differs
	// from max, so a full index space stays -ENOSPC.
	int err = idr_alloc_u32(&idrinfo->action_idr, ACT_RESERVED, index, max, GFP_KERNEL);
	mutex_unlock(&idrinfo->lock);
	// The exact index was taken since the look-up.
	if (err == -ENOSPC && *index == max)
		err = -EAGAIN;
	return err;
}

// Gives back an index that tcf_idr_check_alloc reserved, for use when creation fails before an
// action exists. The warning fires if the slot held anything but the marker, since removing a
// published action this way would leave it without an index.
void tcf_idr_cleanup(struct tc_action_net *tn, u32 index)
{
	struct tcf_idrinfo *idrinfo = tn->idrinfo;

	mutex_lock(&idrinfo->lock);
	void *p = idr_remove(&idrinfo->action_idr, index);
	mutex_unlock(&idrinfo->lock);
	WARN_ON(p != ACT_RESERVED);
}

// Swaps each reservation for its action, which makes it visible to look-ups, dumps and flushes. An
// action that was already published is replaced by itself, so lists that mix new and existing
// actions need no distinction. Each entry is locked separately because the actions may be of
// different kinds with different index spaces.
void tcf_idr_publish_list(struct tc_action *actions[])
{
	for (int i = 0; i < TCA_ACT_MAX_PRIO; i++) {
		struct tc_action *a = actions[i];
		if (!a)
			continue;
		struct tcf_idrinfo *idrinfo = a->idrinfo;
		mutex_lock(&idrinfo->lock);
		idr_replace(&idrinfo->action_idr, a, a->index);
		mutex_unlock(&idrinfo->lock);
	}
}

// Also used when only some of the three allocations succeeded: the action was zeroed at allocation
// and free_percpu ignores null. The pointers are cleared afterwards because
// tcf_action_update_stats uses cpu_bstats to choose between per-CPU and shared counters.
static void tcf_action_counters_free(struct tc_action *p)
{
	free_percpu(p->cpu_bstats);
	free_percpu(p->cpu_bstats_hw);
	free_percpu(p->cpu_qstats);
	p->cpu_bstats = p->cpu_bstats_hw = nullptr;
	p->cpu_qstats = nullptr;
}

// Builds an action with one reference, and one binding if bind is set, but does not put it in the
// index space. The index must already be reserved, and tcf_idr_publish_list makes the action
// visible later. ops->size is the size of the kind's own structure, which has to begin with struct
// tc_action, since the allocation is used as one.
int tcf_idr_create(struct tc_action_net *tn, u32 index, struct nlattr *est, struct tc_action **a,
		   const struct tc_action_ops *ops, int bind, bool cpustats, u32 flags)
{
	struct tc_action *p = (struct tc_action *)kzalloc(ops->size, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	refcount_set(&p->refcnt, 1);
	if (bind)
		atomic_set(&p->bindcnt, 1);
	if (cpustats) {
		p->cpu_bstats = (struct gnet_stats_basic_sync *)__alloc_percpu(sizeof(*p->cpu_bstats), 16);
		p->cpu_bstats_hw = (struct gnet_stats_basic_sync *)__alloc_percpu(sizeof(*p->cpu_bstats_hw), 16);
		p->cpu_qstats = alloc_percpu(struct gnet_stats_queue);
		if (!p->cpu_bstats || !p->cpu_bstats_hw || !p->cpu_qstats) {
			tcf_action_counters_free(p);
			kfree(p);
			return -ENOMEM;
		}
		gnet_stats_basic_sync_init(p->cpu_bstats);
		gnet_stats_basic_sync_init(p->cpu_bstats_hw);
		memset(p->cpu_qstats, 0, sizeof(*p->cpu_qstats));
	}
	spin_lock_init(&p->lock);
	gnet_stats_basic_sync_init(&p->bstats);
	gnet_stats_basic_sync_init(&p->bstats_hw);
	p->index = index;
	p->tm.install = p->tm.lastuse = jiffies;
	p->tm.firstuse = 0;
	p->act_flags = flags;
	// The estimator samples the counters set up above and uses the action's lock, so both have to
	// be initialised before it starts.
	if (est) {
		int err = gen_new_estimator(&p->bstats, p->cpu_bstats, &p->rate_est, &p->lock, false, est);
		if (err) {
			tcf_action_counters_free(p);
			kfree(p);
			return err;
		}
	}
	p->idrinfo = tn->idrinfo;
	// Each action pins its kind's module for as long as it lives. Whoever sees the last reference
	// go must therefore call module_put on the owner, using an ops pointer saved before the
	// release.
	if (!try_module_get(ops->owner)) {
		gen_kill_estimator(&p->rate_est);
		tcf_action_counters_free(p);
		kfree(p);
		return -ENOENT;
	}
	p->ops = ops;
	*a = p;
	return 0;
}

int tcf_idr_create_from_flags(struct tc_action_net *tn, u32 index, struct nlattr *est, struct tc_action **a,
			      const struct tc_action_ops *ops, int bind, u32 flags)
{
	// Per-CPU counters are the default and the flag opts out, hence the negation.
	return tcf_idr_create(tn, index, est, a, ops, bind, !(flags & TCA_ACT_FLAGS_NO_PERCPU_STATS), flags);
}

// A plain refcount_inc is enough here. The final decrement and the removal from the index space
// happen under the same lock, so an action found while it is held has a count of at least 1. A
// reserved index is reported as not found.
bool tcf_idr_search(struct tc_action_net *tn, struct tc_action **a, u32 index)
{
	struct tcf_idrinfo *idrinfo = tn->idrinfo;

	mutex_lock(&idrinfo->lock);
	struct tc_action *p = (struct tc_action *)idr_find(&idrinfo->action_idr, index);
	if (IS_ERR(p))
		p = nullptr;
	else if (p)
		refcount_inc(&p->refcnt);
	mutex_unlock(&idrinfo->lock);
	*a = p;
	return p != nullptr;
}

static void tcf_cookie_free_rcu(struct callback_head *head)
{
	struct tcf_action_cookie *c = container_of(head, struct tcf_action_cookie, rcu);
	kfree(c->data);
	kfree(c);
}

// The data is freed after a grace period because tcf_action_dump_terse reads the cookie under
// rcu_read_lock without any other lock. A null cookie is accepted.
static void tcf_cookie_free(struct tcf_action_cookie *c)
{
	if (c)
		call_rcu(&c->rcu, tcf_cookie_free_rcu);
}

static int tcf_action_offload_del_ex(struct tc_action *a, flow_indr_block_bind_cb_t *cb, void *cb_priv);

// Final teardown, reached when the count has hit 0 and the index has been removed. Hardware goes
// first, because drivers know the action by its address, which must not be reused while they still
// hold it. The kind's cleanup comes next, while the common fields it may use are still intact. The
// module reference is left to the caller.
static void tcf_action_free(struct tc_action *p)
{
	tcf_action_offload_del_ex(p, nullptr, nullptr);
	if (p->ops->cleanup)
		p->ops->cleanup(p);
	gen_kill_estimator(&p->rate_est);
	tcf_action_counters_free(p);
	tcf_cookie_free(p->user_cookie);
	if (p->goto_chain)
		tcf_chain_put_by_act(p->goto_chain);
	kfree(p);
}

/* Drops one reference (and a binding with bind): 1 when that freed the action. */
static int tcf_action_put_ref(struct tc_action *p, bool bind)
{
	struct tcf_idrinfo *idrinfo = p->idrinfo;

	// Takes the mutex only when the count drops to 0 and returns with it held. Nobody who holds
	// the lock can therefore find an entry whose count is already 0. The action is freed after the
	// unlock, so drivers and the kind's cleanup run without the lock on this path.
	if (refcount_dec_and_mutex_lock(&p->refcnt, &idrinfo->lock)) {
		if (bind)
			atomic_dec(&p->bindcnt);
		idr_remove(&idrinfo->action_idr, p->index);
		mutex_unlock(&idrinfo->lock);
		tcf_action_free(p);
		return 1;
	}
	if (bind)
		atomic_dec(&p->bindcnt);
	return 0;
}

/* As above; a strict release of a plain reference refuses a bound action. */
static int tcf_idr_release_checked(struct tc_action *p, bool bind, bool strict)
{
	if (!p)
		return 0;
	// Without strict, a plain release goes ahead even on a bound action. With it, the refusal
	// comes before anything is dropped, so the counts are unchanged on -EPERM.
	if (!bind && strict && atomic_read(&p->bindcnt) > 0)
		return -EPERM;
	return tcf_action_put_ref(p, bind);
}

int tcf_idr_release(struct tc_action *a, bool bind)
{
	// ops is read before the release because a may be freed by it, and the owner is still needed
	// for module_put.
	const struct tc_action_ops *ops = a->ops;
	int ret = tcf_idr_release_checked(a, bind, false);
	if (ret == ACT_P_DELETED)
		module_put(ops->owner);
	return ret;
}

int tcf_action_list_release(struct tc_action *actions[], int bind)
{
	int ret = 0;

	for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
		struct tc_action *a = actions[i];
		const struct tc_action_ops *ops = a->ops;
		// The slot is cleared before the release, so the array never holds a pointer to an action
		// that this call has freed.
		actions[i] = nullptr;
		ret = tcf_idr_release_checked(a, bind, true);
		if (ret == ACT_P_DELETED)
			module_put(ops->owner);
		else if (ret < 0)
			return ret;
	}
	return ret;
}

/* Drops the request's plain reference on each action of an array. */
static void tcf_action_put_many(struct tc_action *actions[])
{
	for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
		struct tc_action *a = actions[i];
		const struct tc_action_ops *ops = a->ops;
		actions[i] = nullptr;
		if (tcf_action_put_ref(a, false))
			module_put(ops->owner);
	}
}

/* One action during a flush, under its space's lock: 1 freed, 0 still held, -1 bound. */
static int tcf_idr_release_flushing(struct tc_action *p)
{
	// The caller holds the index-space lock already, so the count is dropped with
	// refcount_dec_and_test. The variant that takes the mutex itself, as in tcf_action_put_ref,
	// would deadlock here. tcf_action_free then runs under the lock, so a kind's cleanup must not
	// take that lock.
	if (atomic_read(&p->bindcnt) > 0)
		return -EPERM;
	if (refcount_read(&p->refcnt) == 0) {
		WARN(1, "tc action %u: reference count underflow\n", p->index);
		return 0;
	}
	if (refcount_dec_and_test(&p->refcnt)) {
		idr_remove(&p->idrinfo->action_idr, p->index);
		tcf_action_free(p);
		return ACT_P_DELETED;
	}
	return 0;
}

void tcf_idrinfo_destroy(const struct tc_action_ops *ops, struct tcf_idrinfo *idrinfo)
{
	struct idr *idr = &idrinfo->action_idr;
	unsigned long id = 1;

	// idr_get_next_ul moves id to the next entry at or above it, and the increment steps past that
	// one. The cursor is a number and not a pointer into the tree, so entries may be removed
	// during the walk. Reservations are skipped, as they have no action behind them.
	for (void *e; (e = idr_get_next_ul(idr, &id)); id++) {
		struct tc_action *p = (struct tc_action *)e;
		if (IS_ERR(p))
			continue;
		int ret = tcf_idr_release_checked(p, false, true);
		if (ret == ACT_P_DELETED)
			module_put(ops->owner);
		else if (ret < 0)
			return; // a filter still holds it: the space stays
	}
	idr_destroy(idr);
	kfree(idrinfo);
}

/* Execution. */

int tcf_action_exec(struct sk_buff *skb, struct tc_action **actions, int nr_actions, struct tcf_result *res)
{
	// The mark works once: it is cleared as it is honoured, so the next pass of the same packet
	// runs its actions normally.
	if (skb->tc_skip_classify) {
		skb->tc_skip_classify = 0;
		return TC_ACT_OK;
	}
	int ret = TC_ACT_OK;
	// Both live outside the restarted loop. jump_left is the number of actions to skip after a
	// jump, and the budget covers the whole run, so a list that jumps back to itself still ends.
	int jump_left = 0, jump_budget = TCA_ACT_JUMP_MAX;

restart:
	for (int i = 0; i < nr_actions; i++) {
		const struct tc_action *a = actions[i];
		if (jump_left > 0) {
			jump_left--;
			continue;
		}
		// A hardware-only action leaves ret as it was. If every action in the list is of that
		// sort, the result is the initial TC_ACT_OK.
		if (a->act_flags & TCA_ACT_FLAGS_SKIP_SW)
			continue;
		int calls = 0;
		do {
			ret = a->ops->act(skb, a, res);
		} while (ret == TC_ACT_REPEAT && ++calls < TCA_ACT_REPEAT_MAX);
		if (ret == TC_ACT_REPEAT) {
			pr_warn_ratelimited("TC_ACT_REPEAT abuse ?\n");
			return TC_ACT_OK;
		}
		// The count is measured from the start of the list, not from the current action. In a list
		// of 4, a jump with count 2 restarts the loop, skips actions 0 and 1 and goes on with
		// action 2. A count of 0 or one larger than the list ends the run with TC_ACT_OK.
		if (TC_ACT_EXT_CMP((u32)ret, TC_ACT_JUMP)) {
			int count = ret & TC_ACT_JUMP_COUNT_MASK;
			if (!count || count > nr_actions)
				return TC_ACT_OK;
			if (--jump_budget == 0)
				return TC_ACT_OK;
			jump_left = count;
			goto restart;
		}
		if (TC_ACT_EXT_CMP((u32)ret, TC_ACT_GOTO_CHAIN)) {
			// Read once without the action's lock, against the WRITE_ONCE in
			// tcf_action_set_ctrlact. The verdict and the chain are updated separately from this
			// reader's view, so a null chain has to be handled; the packet is then dropped.
			struct tcf_chain *chain = READ_ONCE(a->goto_chain);
			if (unlikely(!chain)) {
				pr_warn_ratelimited("can't go to NULL chain!\n");
				return TC_ACT_SHOT;
			}
			// Only the first filter of the target chain is stored here. The caller sees the goto
			// code in the return value and continues classifying from res->goto_tp.
			res->goto_tp = READ_ONCE(chain->filter_chain);
			return ret;
		}
		// TC_ACT_PIPE alone passes the packet on to the next action. Any other verdict ends the
		// list, and a list that runs out after a pipe returns that pipe.
		if (ret != TC_ACT_PIPE)
			return ret;
	}
	return ret;
}

// Checks a control code before a kind stores it. For a goto-chain code it also takes a reference
// on the target chain, which is handed over in *newchain. The caller must pass it to
// tcf_action_set_ctrlact or release it. For other codes *newchain is not written, so the caller
// has to initialise it.
int tcf_action_check_ctrlact(int action, struct tcf_proto *tp, struct tcf_chain **newchain,
			     struct netlink_ext_ack *extack)
{
	// Read as a signed value, so every negative code passes as an opcode.
	int opcode = (int)TC_ACT_EXT_OPCODE((u32)action);
	// Without opcode bits the code is a plain verdict and is compared as a whole. Otherwise only
	// the opcode is compared, because the low bits hold an argument such as a jump count or a
	// chain index.
	bool ok = opcode ? opcode <= TC_ACT_EXT_OPCODE_MAX : action <= TC_ACT_VALUE_MAX;
	if (!ok) {
		nl_set_err_msg(extack, "invalid control action");
		return -EINVAL;
	}
	if (TC_ACT_EXT_CMP((u32)action, TC_ACT_GOTO_CHAIN)) {
		if (!tp || !newchain) {
			nl_set_err_msg(extack, "can't goto NULL proto/chain");
			return -EINVAL;
		}
		*newchain = tcf_chain_get_by_act(tp->chain->block, (u32)action & TC_ACT_EXT_VAL_MASK);
		if (!*newchain) {
			nl_set_err_msg(extack, "can't allocate goto_chain");
			return -ENOMEM;
		}
	}
	return 0;
}

// Installs the new verdict and chain and returns the previous chain, whose reference then belongs
// to the caller. The action takes over the reference on goto_chain, which tcf_action_free drops at
// the end.
struct tcf_chain *tcf_action_set_ctrlact(struct tc_action *a, int action, struct tcf_chain *goto_chain)
{
	spin_lock_bh(&a->lock);
	a->ctrlact = action;
	struct tcf_chain *old = a->goto_chain;
	WRITE_ONCE(a->goto_chain, goto_chain);
	spin_unlock_bh(&a->lock);
	return old;
}

// Hardware traffic is added to the total and again to the hardware counters, so software traffic
// is the difference between the two. The shared counters are changed without taking a lock here,
// so actions without per-CPU counters need callers that serialise their updates. The per-CPU
// branch needs a caller that cannot move to another CPU.
void tcf_action_update_stats(struct tc_action *a, u64 bytes, u64 packets, u64 drops, bool hw)
{
	if (a->cpu_bstats) {
		gnet_stats_basic_update(this_cpu_ptr(a->cpu_bstats), bytes, packets);
		this_cpu_ptr(a->cpu_qstats)->drops += (u32)drops;
		if (hw)
			gnet_stats_basic_update(this_cpu_ptr(a->cpu_bstats_hw), bytes, packets);
		return;
	}
	gnet_stats_basic_update(&a->bstats, bytes, packets);
	a->qstats.drops += (u32)drops;
	if (hw)
		gnet_stats_basic_update(&a->bstats_hw, bytes, packets);
}

/* Creation from attributes. */

static size_t tcf_action_dump_size(const struct tc_action *a)
{
	// An estimate of the room one action needs in a message. A kind whose options can be large
	// should supply get_fill_size, or a dump of many actions may not fit the buffer sized from
	// this.
	size_t n = TCA_ACT_DUMP_FIXED;

	if (a->user_cookie)
		n += nla_total_size((int)a->user_cookie->len);
	if (a->ops->get_fill_size)
		n += a->ops->get_fill_size(a);
	return n;
}

// Creates one action, or finds or updates an existing one, through the kind's init. Returns the
// action or an error pointer. *init_res gets the value of init, which callers use to tell a new
// action from an existing one, and is left alone on failure.
struct tc_action *tcf_action_create_one(struct net_namespace *net, struct tcf_proto *tp, struct nlattr *nla,
					struct nlattr *est, const struct tc_action_ops *ops, int *init_res, u32 flags,
					struct netlink_ext_ack *extack)
{
	struct tcf_action_cookie *cookie = nullptr;
	struct tc_action *a = nullptr;
	u8 hw_stats = TCA_ACT_HW_STATS_ANY;
	int err;

	if (!(flags & TCF_ACT_POLICE)) {
		struct nlattr *tb[TCA_ACT_MAX + 1];
		err = tcf_action_parse(tb, nla, extack);
		if (err < 0)
			return (struct tc_action *)ERR_PTR(err);
		u32 userflags = 0;
		if (tb[TCA_ACT_FLAGS]) {
			struct nla_bitfield32 bf;
			memcpy(&bf, nla_data(tb[TCA_ACT_FLAGS]), sizeof(bf));
			userflags = bf.value;
		}
		// With both flags set the action would run neither in software nor in hardware.
		if ((userflags & TCA_ACT_FLAGS_SKIP_HW) && (userflags & TCA_ACT_FLAGS_SKIP_SW)) {
			nl_set_err_msg(extack, "Only one of the skip flags may be set on a TC action");
			return (struct tc_action *)ERR_PTR(-EINVAL);
		}
		if (tb[TCA_ACT_HW_STATS]) {
			struct nla_bitfield32 bf;
			memcpy(&bf, nla_data(tb[TCA_ACT_HW_STATS]), sizeof(bf));
			hw_stats = (u8)bf.value;
		}
		// The cookie is copied before init runs, so running out of memory is reported while there
		// is still nothing to undo.
		if (tb[TCA_ACT_COOKIE]) {
			cookie = (struct tcf_action_cookie *)kzalloc(sizeof(*cookie), GFP_KERNEL);
			if (cookie) {
				cookie->len = nla_len(tb[TCA_ACT_COOKIE]);
				cookie->data = (u8 *)kmemdup(nla_data(tb[TCA_ACT_COOKIE]), cookie->len, GFP_KERNEL);
			}
			if (!cookie || !cookie->data) {
				kfree(cookie);
				nl_set_err_msg(extack, "No memory to generate TC cookie");
				return (struct tc_action *)ERR_PTR(-ENOMEM);
			}
		}
		// User flags and the internal TCF_ACT_ flags travel in one word, and tcf_idr_create stores
		// the word it is given in act_flags. That is how later code can tell from act_flags that
		// an action was made by a filter.
		err = ops->init(net, tb[TCA_ACT_OPTIONS], est, &a, tp, userflags | flags, extack);
	} else {
		err = ops->init(net, nla, est, &a, tp, flags, extack);
	}
	if (err < 0) {
		// The cookie has not been attached to an action yet, so no reader can hold it and it is
		// freed at once, without a grace period.
		if (cookie) {
			kfree(cookie->data);
			kfree(cookie);
		}
		return (struct tc_action *)ERR_PTR(err);
	}
	if (init_res)
		*init_res = err;
	if (!(flags & TCF_ACT_POLICE)) {
		// The exchange lets concurrent requests replace the cookie without losing or
		// double-freeing one, and the old one is freed after a grace period. A request without a
		// cookie keeps the existing one. hw_stats, by contrast, is overwritten each time and
		// returns to TCA_ACT_HW_STATS_ANY when the attribute is absent.
		if (cookie)
			tcf_cookie_free(xchg(&a->user_cookie, cookie));
		a->hw_stats = hw_stats;
	}
	return a;
}

/* The skip flags of an action that a filter's offload flags stand for. */
static u32 tcf_cls_to_act_skip(u32 fl_flags)
{
	u32 f = 0;

	if (fl_flags & TCA_CLS_FLAGS_SKIP_HW)
		f |= TCA_ACT_FLAGS_SKIP_HW;
	if (fl_flags & TCA_CLS_FLAGS_SKIP_SW)
		f |= TCA_ACT_FLAGS_SKIP_SW;
	return f;
}

/* Standalone actions in hardware, through the indirect offload drivers. */

// Sends a request to one driver (1 when it accepted) or to all of them (how many accepted).
static int tcf_action_offload_cmd(struct flow_offload_action *fl_act, flow_indr_block_bind_cb_t *cb, void *cb_priv)
{
	if (cb) {
		int err = cb(nullptr, nullptr, cb_priv, (enum tc_setup_type)TC_SETUP_ACT, nullptr, fl_act, nullptr);
		// A single driver's non-negative answer becomes 1, so callers can add the result to
		// in_hw_count or subtract it in the same way as a count of drivers.
		return err < 0 ? err : 1;
	}
	return flow_indr_dev_setup_offload(nullptr, nullptr, (enum tc_setup_type)TC_SETUP_ACT, fl_act, nullptr, nullptr);
}

static void tcf_offload_act_init(struct flow_offload_action *fl_act, struct tc_action *a, int command,
				 struct netlink_ext_ack *extack)
{
	fl_act->extack = extack;
	fl_act->command = command;
	fl_act->index = a->index;
	// The action's address identifies it to drivers. Destroy and statistics requests carry the
	// same value, which lets a driver find what it installed earlier.
	fl_act->cookie = (unsigned long)a;
}

static int tcf_action_offload_add_ex(struct tc_action *a, struct netlink_ext_ack *extack,
				     flow_indr_block_bind_cb_t *cb, void *cb_priv)
{
	if (a->act_flags & TCA_ACT_FLAGS_SKIP_HW)
		return 0;
	unsigned int n = a->ops->id == TCA_ID_PEDIT ? (unsigned int)tcf_pedit_nkeys(a) : 1;
	struct flow_offload_action *fl_act = offload_action_alloc(n);
	if (!fl_act)
		return -ENOMEM;
	tcf_offload_act_init(fl_act, a, 0 /* replace */, extack);
	int err = -EOPNOTSUPP;
	// The lock keeps the kind's parameters steady while the callback reads them. It is a spinlock
	// with bottom halves off, so offload_act_setup must not sleep.
	spin_lock_bh(&a->lock);
	if (a->ops->offload_act_setup)
		err = a->ops->offload_act_setup(a, fl_act, nullptr, false, extack);
	spin_unlock_bh(&a->lock);
	if (err)
		goto out;
	{
		struct tc_action *one[2] = {a, nullptr};
		err = tc_setup_action(&fl_act->action, one, extack);
		if (err) {
			nl_set_err_msg(extack, "act_api: Failed to setup tc actions for offload");
			goto out;
		}
	}
	err = tcf_action_offload_cmd(fl_act, cb, cb_priv);
	if (err > 0) {
		// One new driver adds itself to the count, whereas a request to all drivers sets the count
		// afresh.
		if (cb)
			a->in_hw_count += (u32)err;
		else
			a->in_hw_count = (u32)err;
	}
	// A refusal by the drivers is not an error in itself, since the action can still run in
	// software. Only the check for hardware-only actions below turns it into a failure.
	err = 0;
	tc_cleanup_offload_action(&fl_act->action);
out:
	kfree(fl_act);
	// An action that must run in hardware and found none is refused.
	if (!err && (a->act_flags & TCA_ACT_FLAGS_SKIP_SW) && !a->in_hw_count) {
		nl_set_err_msg(extack, "Failed to offload action");
		return -EINVAL;
	}
	return err;
}

static int tcf_action_offload_add(struct tc_action *a, struct netlink_ext_ack *extack)
{
	return tcf_action_offload_add_ex(a, extack, nullptr, nullptr);
}

static int tcf_action_offload_del_ex(struct tc_action *a, flow_indr_block_bind_cb_t *cb, void *cb_priv)
{
	// Nothing was installed, so there is nothing to withdraw and no driver is called.
	// tcf_action_free relies on this to call here for every action.
	if (!a->in_hw_count)
		return 0;
	struct flow_offload_action *fl_act = offload_action_alloc(0);
	if (!fl_act)
		return -ENOMEM;
	tcf_offload_act_init(fl_act, a, 1 /* destroy */, nullptr);
	int err = tcf_action_offload_cmd(fl_act, cb, cb_priv);
	kfree(fl_act);
	if (err < 0)
		return err;
	// Only the one driver that is going away was asked, so its share is subtracted and the other
	// drivers keep theirs.
	if (cb) {
		a->in_hw_count -= (u32)err;
		return 0;
	}
	// Every driver that holds it must have let go.
	if ((u32)err != a->in_hw_count)
		return -EINVAL;
	a->in_hw_count = 0;
	return 0;
}

// Asks the drivers for their counters and passes them to the kind's stats_update with the hardware
// flag set. Returns 0 if at least one driver answered and -EOPNOTSUPP otherwise, in which case the
// action's statistics are left as they were.
int tcf_action_update_hw_stats(struct tc_action *a)
{
	struct flow_offload_action *fl_act = offload_action_alloc(0);
	if (!fl_act)
		return -ENOMEM;
	tcf_offload_act_init(fl_act, a, 2 /* statistics */, nullptr);
	int err = tcf_action_offload_cmd(fl_act, nullptr, nullptr);
	if (err > 0) {
		const struct flow_stats *st = &fl_act->stats;
		if (a->ops->stats_update)
			a->ops->stats_update(a, st->bytes, st->pkts, st->drops, st->lastused, true);
		a->used_hw_stats = (u8)st->used_hw_stats;
		a->used_hw_stats_valid = st->used_hw_stats_valid;
		err = 0;
	} else {
		err = -EOPNOTSUPP;
	}
	kfree(fl_act);
	return err;
}

// Works in passes: load every kind, create every action, then publish them all. Returns the number
// of actions, or a negative error. On success each entry of actions holds a reference for the
// caller, and a binding too with TCF_ACT_BIND. tp is used only by init callbacks, and fl_flags
// matters only when binding.
int tcf_action_list_create(struct net_namespace *net, struct tcf_proto *tp, struct nlattr *nla, struct nlattr *est,
			   struct tc_action *actions[], int init_res[], size_t *attr_size, u32 flags, u32 fl_flags,
			   struct netlink_ext_ack *extack)
{
	const struct tc_action_ops *ops[TCA_ACT_MAX_PRIO] = {};
	struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
	size_t sz = 0;
	int err, i;

	err = tcf_action_list_parse(tb, nla, extack);
	if (err < 0)
		return err;
	// All kinds are pinned before the first action is made. Loading can drop the rtnl lock and ask
	// for a replay, and at this stage only module references have to be undone. Entries count from
	// 1 and the list ends at the first gap: with entries 1, 2 and 4 present, entry 4 is ignored.
	for (i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
		const struct tc_action_ops *o = tcf_action_kind_load(tb[i], flags, !(flags & TCF_ACT_NO_RTNL), extack);
		if (IS_ERR(o)) {
			err = (int)PTR_ERR(o);
			goto put_kinds;
		}
		ops[i - 1] = o;
	}
	for (i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
		int res = 0;
		struct tc_action *act = tcf_action_create_one(net, tp, tb[i], est, ops[i - 1], &res, flags, extack);
		if (IS_ERR(act)) {
			err = (int)PTR_ERR(act);
			goto release;
		}
		sz += tcf_action_dump_size(act);
		actions[i - 1] = act;
		if (init_res)
			init_res[i - 1] = res;
		const u32 skip = TCA_ACT_FLAGS_SKIP_HW | TCA_ACT_FLAGS_SKIP_SW;
		if (flags & TCF_ACT_BIND) {
			u32 want = tcf_cls_to_act_skip(fl_flags);
			bool mismatch;
			if (act->act_flags & TCF_ACT_BIND) {
				// The action was made by a filter, so it may adopt that filter's flags but not
				// contradict them. An action without skip flags under a skip_hw filter gains
				// skip_hw. One marked skip_sw under a filter without that flag is refused.
				mismatch = ((act->act_flags & TCA_ACT_FLAGS_SKIP_SW) && !(want & TCA_ACT_FLAGS_SKIP_SW)) ||
					   ((act->act_flags & TCA_ACT_FLAGS_SKIP_HW) && !(want & TCA_ACT_FLAGS_SKIP_HW));
				if (!mismatch)
					act->act_flags |= want;
			} else {
				// A standalone action can be shared by several filters, so its flags are not
				// changed here and must equal the filter's exactly.
				mismatch = (act->act_flags & skip) != want;
			}
			if (mismatch) {
				nl_set_err_msg(extack, "Mismatch between action and filter offload flags");
				err = -EINVAL;
				goto release;
			}
		} else {
			// Only an action that must run in hardware depends on getting there.
			err = tcf_action_offload_add(act, extack);
			if (err && (act->act_flags & TCA_ACT_FLAGS_SKIP_SW))
				goto release;
			err = 0;
		}
	}
	// Publishing waits until every entry has succeeded, so a failed request exposes none of its
	// new actions to look-ups. On the release path, dropping the last reference to an unpublished
	// action removes its reservation by index.
	tcf_idr_publish_list(actions);
	if (attr_size)
		*attr_size = sz + TCA_ACT_MSG_FIXED;
	// i stopped one past the last entry, so i - 1 is the number of actions.
	err = i - 1;
	goto put_kinds;
release:
	tcf_action_list_release(actions, flags & TCF_ACT_BIND);
put_kinds:
	// Runs on success as well as on failure. These references only covered the request itself, and
	// each action took one of its own in tcf_idr_create. The whole array is scanned because a
	// failed load leaves its tail null.
	for (i = 0; i < TCA_ACT_MAX_PRIO; i++)
		if (ops[i])
			module_put(ops[i]->owner);
	return err;
}

/* Dumps. */

static int tcf_action_put_bitfield(struct sk_buff *skb, int type, u32 value, u32 selector)
{
	struct nla_bitfield32 bf = {value, selector};
	return nla_put(skb, type, sizeof(bf), &bf);
}

// Returns 0 on success and -1 when the message is full. A missing action, or a compat request for
// an action that is not of the old type, writes nothing and counts as success.
int tcf_action_stats_dump(struct sk_buff *skb, struct tc_action *a, int compat)
{
	struct gnet_dump d;
	int err;

	if (!a)
		return 0;
	if (compat) {
		if (a->type != TCA_OLD_COMPAT)
			return 0;
		err = gnet_stats_start_copy_compat(skb, 0, TCA_STATS, TCA_XSTATS, &a->lock, &d, TCA_PAD);
	} else {
		err = gnet_stats_start_copy(skb, TCA_ACT_STATS, &a->lock, &d, TCA_ACT_PAD);
	}
	if (err < 0)
		return -1;
	if (gnet_stats_copy_basic(&d, a->cpu_bstats, &a->bstats, false) < 0 ||
	    gnet_stats_copy_basic_hw(&d, a->cpu_bstats_hw, &a->bstats_hw, false) < 0 ||
	    gnet_stats_copy_rate_est(&d, &a->rate_est) < 0 ||
	    gnet_stats_copy_queue(&d, a->cpu_qstats, &a->qstats, a->qstats.qlen) < 0)
		return -1;
	return gnet_stats_finish_copy(&d) < 0 ? -1 : 0;
}

/* Kind, statistics and cookie; the index too when an action dump asks. */
static int tcf_action_dump_terse(struct sk_buff *skb, struct tc_action *a, bool with_index)
{
	// Remembers where the message ended, so that a failure halfway removes everything this call
	// wrote and the caller can close or resend the message cleanly.
	unsigned char *b = skb_tail_pointer(skb);

	if (nla_put_string(skb, TCA_ACT_KIND, a->ops->kind))
		goto fail;
	if (tcf_action_stats_dump(skb, a, 0))
		goto fail;
	if (with_index && nla_put_u32(skb, TCA_ACT_INDEX, a->index))
		goto fail;
	{
		rcu_read_lock();
		struct tcf_action_cookie *c = READ_ONCE(a->user_cookie);
		if (c && nla_put(skb, TCA_ACT_COOKIE, (int)c->len, c->data)) {
			rcu_read_unlock();
			goto fail;
		}
		rcu_read_unlock();
	}
	return 0;
fail:
	nlmsg_trim(skb, b);
	return -1;
}

int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
	unsigned char *b = skb_tail_pointer(skb);
	struct nlattr *nest;
	int err;

	// What hardware counted joins the software counters first.
	if (a->in_hw_count)
		tcf_action_update_hw_stats(a);
	if (tcf_action_dump_terse(skb, a, false))
		goto fail;
	// Optional attributes are left out when they say nothing special. A reader should take a
	// missing TCA_ACT_HW_STATS to mean any kind of hardware statistics.
	if (a->hw_stats != TCA_ACT_HW_STATS_ANY &&
	    tcf_action_put_bitfield(skb, TCA_ACT_HW_STATS, a->hw_stats, TCA_ACT_HW_STATS_ANY))
		goto fail;
	if (a->used_hw_stats_valid &&
	    tcf_action_put_bitfield(skb, TCA_ACT_USED_HW_STATS, a->used_hw_stats, TCA_ACT_HW_STATS_ANY))
		goto fail;
	// Only the bits a user may set are shown, and the selector equals the value. Internal bits
	// such as TCF_ACT_BIND stay out of the message.
	if ((a->act_flags & TCF_ACT_USER_MASK) &&
	    tcf_action_put_bitfield(skb, TCA_ACT_FLAGS, a->act_flags & TCF_ACT_USER_MASK,
				    a->act_flags & TCF_ACT_USER_MASK))
		goto fail;
	if (nla_put_u32(skb, TCA_ACT_IN_HW_COUNT, a->in_hw_count))
		goto fail;
	nest = nla_open_nest(skb, TCA_ACT_OPTIONS);
	if (!nest)
		goto fail;
	// The kind writes its options inside the nest and must return a positive value. 0 counts as a
	// failure, and the whole action is then trimmed from the message.
	err = a->ops->dump(skb, a, bind, ref);
	if (err > 0) {
		nla_close_nest(skb, nest);
		return err;
	}
fail:
	nlmsg_trim(skb, b);
	return -1;
}

int tcf_action_list_dump(struct sk_buff *skb, struct tc_action *actions[], int bind, int ref, bool terse)
{
	for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
		struct tc_action *a = actions[i];
		// Entries are numbered from 1, as tcf_action_list_parse expects them, so a dumped list has
		// the same layout as a request.
		struct nlattr *nest = nla_open_nest(skb, i + 1);
		if (!nest)
			return -EINVAL;
		int err = terse ? tcf_action_dump_terse(skb, a, false) : tcf_action_dump_1(skb, a, bind, ref);
		if (err < 0) {
			nla_drop_nest(skb, nest);
			return err;
		}
		nla_close_nest(skb, nest);
	}
	return 0;
}

/* Walking a kind's index space for a dump or a flush. */

static int tcf_dump_walker(struct tcf_idrinfo *idrinfo, struct sk_buff *skb, struct netlink_callback *cb)
{
	struct idr *idr = &idrinfo->action_idr;
	// The callback words carry the state of a dump between messages: word 0 is the position to
	// resume from, word 1 the number of actions in this message, word 2 the request's flags and
	// word 3 the oldest last use still wanted, where 0 means no limit.
	long s_i = cb->words[0];
	u32 act_flags = (u32)cb->words[2];
	unsigned long since = (unsigned long)cb->words[3];
	long index = -1;
	int n_i = 0;
	unsigned long id = 1;

	mutex_lock(&idrinfo->lock);
	for (void *e; (e = idr_get_next_ul(idr, &id)); id++) {
		struct tc_action *p = (struct tc_action *)e;
		// Counts every entry met, including reservations and those filtered out below, because the
		// resume point is a position in the walk and not an action index.
		index++;
		if (index < s_i)
			continue;
		if (IS_ERR(p))
			continue;
		if (since && time_after(since, (unsigned long)p->tm.lastuse))
			continue;
		struct nlattr *nest = nla_open_nest(skb, n_i);
		if (!nest) {
			// The entry did not fit, so the position steps back for it to be met again. If the
			// entry at position 5 fails, index falls to 4, word 0 becomes 5 and the next message
			// starts with that entry.
			index--;
			break;
		}
		int err = (act_flags & TCA_ACT_FLAG_TERSE_DUMP) ? tcf_action_dump_terse(skb, p, true)
								: tcf_action_dump_1(skb, p, 0, 0);
		if (err < 0) {
			index--;
			nla_drop_nest(skb, nest);
			break;
		}
		nla_close_nest(skb, nest);
		n_i++;
		// Without the large-dump flag a message stops at 32 actions, the most that a reader using
		// a fixed table of TCA_ACT_MAX_PRIO entries can take in.
		if (!(act_flags & TCA_ACT_FLAG_LARGE_DUMP_ON) && n_i >= TCA_ACT_MAX_PRIO)
			break;
	}
	if (index >= 0)
		cb->words[0] = index + 1;
	mutex_unlock(&idrinfo->lock);
	// The reply's count says how many actions it holds, with or without large dumps.
	if (n_i)
		cb->words[1] = n_i;
	return n_i;
}

static int tcf_del_walker(struct tcf_idrinfo *idrinfo, struct sk_buff *skb, const struct tc_action_ops *ops,
			  struct netlink_ext_ack *extack)
{
	struct idr *idr = &idrinfo->action_idr;
	unsigned long id = 1;
	int n_i = 0, ret = 0;

	struct nlattr *nest = nla_open_nest(skb, 0);
	if (!nest)
		return -EINVAL;
	if (nla_put_string(skb, TCA_KIND, ops->kind)) {
		nla_drop_nest(skb, nest);
		return -EINVAL;
	}
	mutex_lock(&idrinfo->lock);
	for (void *e; (e = idr_get_next_ul(idr, &id)); id++) {
		struct tc_action *p = (struct tc_action *)e;
		if (IS_ERR(p))
			continue;
		// Bound actions stop the flush at once. An action that somebody else still references only
		// loses its standing reference; it counts as flushed and is freed when that other
		// reference goes.
		ret = tcf_idr_release_flushing(p);
		if (ret == ACT_P_DELETED)
			module_put(ops->owner);
		else if (ret < 0)
			break;
		n_i++;
	}
	mutex_unlock(&idrinfo->lock);
	if (ret < 0) {
		// The error is returned only if nothing was flushed. Otherwise the reply carries the
		// number done and the extack message tells that some remain: with two actions released
		// before a bound one, the result is 2.
		if (!n_i) {
			nla_drop_nest(skb, nest);
			return ret;
		}
		nl_set_err_msg(extack, "Unable to flush all TC actions");
	}
	if (nla_put_u32(skb, TCA_FCNT, n_i)) {
		nla_drop_nest(skb, nest);
		return -EINVAL;
	}
	nla_close_nest(skb, nest);
	return n_i;
}

// The default walk for kinds without special needs, shared by dumps and flushes. It returns the
// number of entries handled, or a negative error. cb is used only when dumping, and extack only
// when flushing or on an unknown type.
int tcf_generic_walker(struct tc_action_net *tn, struct sk_buff *skb, struct netlink_callback *cb, int type,
		       const struct tc_action_ops *ops, struct netlink_ext_ack *extack)
{
	if (type == RTM_DELACTION)
		return tcf_del_walker(tn->idrinfo, skb, ops, extack);
	if (type == RTM_GETACTION)
		return tcf_dump_walker(tn->idrinfo, skb, cb);
	WARN(1, "tcf_generic_walker: unknown command %d\n", type);
	nl_set_err_msg(extack, "tcf_generic_walker: unknown command");
	return -EINVAL;
}

static struct tc_action_net *tcf_action_net(struct net_namespace *net, const struct tc_action_ops *ops)
{
	return (struct tc_action_net *)net_generic_ptr(net, ops->net_id);
}

static int tcf_action_walk(struct net_namespace *net, struct sk_buff *skb, struct netlink_callback *cb, int type,
			   const struct tc_action_ops *ops, struct netlink_ext_ack *extack)
{
	// A kind may supply its own walk. It must keep the same return convention, because the flush
	// and the dump both treat 0 as "nothing to send".
	if (ops->walk)
		return ops->walk(net, skb, cb, type, ops, extack);
	return tcf_generic_walker(tcf_action_net(net, ops), skb, cb, type, ops, extack);
}

/* Requests. */

static int tca_get_fill(struct sk_buff *skb, struct tc_action *actions[], u32 portid, u32 seq, u16 flags, int event,
			int bind, int ref, struct netlink_ext_ack *extack)
{
	// Builds one complete action message and returns the buffer's length, or -1 with the buffer
	// trimmed back. Callers therefore test for a result of 0 or less.
	unsigned char *b = skb_tail_pointer(skb);
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcamsg), flags);
	if (!nlh)
		goto fail;
	{
		struct tcamsg *t = (struct tcamsg *)nlmsg_data(nlh);
		t->tca_family = 0;
		t->tca__pad1 = 0;
		t->tca__pad2 = 0;
		struct nlattr *nest = nla_open_nest(skb, TCA_ACT_TAB);
		if (!nest)
			goto fail;
		if (tcf_action_list_dump(skb, actions, bind, ref, false) < 0)
			goto fail;
		nla_close_nest(skb, nest);
	}
	// A warning left by a successful request travels inside the notification itself. Callers that
	// pass a null extack never add it.
	if (extack && extack->_msg && nla_put_string(skb, TCA_ROOT_EXT_WARN_MSG, extack->_msg))
		goto fail;
	nlmsg_end(skb, nlh);
	return (int)skb->len;
fail:
	nlmsg_trim(skb, b);
	return -1;
}

// Small requests share one minimum size. With 148 bytes per action plus 24, 25 plain actions come
// to 3724 and still get 3840, while 26 come to 3872 and get exactly that.
static size_t tca_msg_size(size_t attr_size) { return attr_size > TCA_ACT_MSG_MIN ? attr_size : TCA_ACT_MSG_MIN; }

// Finds the action that a get or delete request names by kind and index. Returns it with a
// reference for the caller, or an error pointer. Kinds are not loaded on demand here: if the kind
// is not registered, no action of it can exist.
static struct tc_action *tcf_action_get_1(struct net_namespace *net, struct nlattr *nla,
					  struct netlink_ext_ack *extack)
{
	struct nlattr *tb[TCA_ACT_MAX + 1];
	struct tc_action *a = nullptr;

	int err = tcf_action_parse(tb, nla, extack);
	if (err < 0)
		return (struct tc_action *)ERR_PTR(err);
	if (!tb[TCA_ACT_INDEX] || nla_len(tb[TCA_ACT_INDEX]) < sizeof(u32)) {
		nl_set_err_msg(extack, "Invalid TC action index value");
		return (struct tc_action *)ERR_PTR(-EINVAL);
	}
	u32 index = nla_get_u32(tb[TCA_ACT_INDEX]);
	const struct tc_action_ops *ops = tc_lookup_action(tb[TCA_ACT_KIND]);
	if (!ops) {
		nl_set_err_msg(extack, "Specified TC action kind not found");
		return (struct tc_action *)ERR_PTR(-EINVAL);
	}
	bool found = ops->lookup ? ops->lookup(net, &a, index) : tcf_idr_search(tcf_action_net(net, ops), &a, index);
	// The action holds its own reference on the kind's module.
	module_put(ops->owner);
	if (!found) {
		nl_set_err_msg(extack, "TC action with specified index not found");
		return (struct tc_action *)ERR_PTR(-ENOENT);
	}
	return a;
}

/* Deletes each action of a request: its reference, then its standing one. */
static int tcf_action_delete(struct tc_action *actions[])
{
	for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
		struct tc_action *a = actions[i];
		const struct tc_action_ops *ops = a->ops;
		// The index space and the index are copied because the action may be gone once the
		// request's reference is dropped. The second look-up then goes by number and not through
		// the old pointer.
		struct tcf_idrinfo *idrinfo = a->idrinfo;
		u32 index = a->index;

		actions[i] = nullptr;
		// A return of 1 means that someone else dropped the standing reference in the meantime and
		// this was the last one, so the deletion is already complete.
		if (tcf_action_put_ref(a, false)) {
			module_put(ops->owner);
			continue;
		}
		mutex_lock(&idrinfo->lock);
		struct tc_action *p = (struct tc_action *)idr_find(&idrinfo->action_idr, index);
		if (!p || IS_ERR(p)) {
			mutex_unlock(&idrinfo->lock);
			return -ENOENT;
		}
		// A filter still uses the action, so its standing reference stays. Actions handled earlier
		// in the loop are already deleted: if the second of three is bound, the first is gone and
		// the call returns -EPERM.
		if (atomic_read(&p->bindcnt) > 0) {
			mutex_unlock(&idrinfo->lock);
			return -EPERM;
		}
		if (refcount_dec_and_test(&p->refcnt)) {
			idr_remove(&idrinfo->action_idr, index);
			mutex_unlock(&idrinfo->lock);
			tcf_action_free(p);
			module_put(ops->owner);
			continue;
		}
		mutex_unlock(&idrinfo->lock);
	}
	return 0;
}

// Empties one kind's index space and announces the result. The message is begun before the walk
// because the walk writes the kind and the count into it, and because a failed allocation must be
// noticed before anything is removed.
static int tca_action_flush(struct net_namespace *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid,
			    struct netlink_ext_ack *extack)
{
	struct nlattr *tb[TCA_ACT_MAX + 1];
	struct netlink_callback dcb = {};
	int err;

	struct sk_buff *skb = nlmsg_new(TCA_ACT_MSG_MIN, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	err = tcf_action_parse(tb, nla, extack);
	if (err < 0) {
		kfree_skb(skb);
		return err;
	}
	const struct tc_action_ops *ops = tc_lookup_action(tb[TCA_ACT_KIND]);
	if (!ops) {
		nl_set_err_msg(extack, "Cannot flush unknown TC action");
		kfree_skb(skb);
		return -EINVAL;
	}
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, n->nlmsg_seq, RTM_DELACTION, sizeof(struct tcamsg), 0);
	struct nlattr *nest = nullptr;
	if (!nlh) {
		nl_set_err_msg(extack, "Failed to create TC action flush notification");
		err = -EINVAL;
		goto out;
	}
	memset(nlmsg_data(nlh), 0, sizeof(struct tcamsg));
	nest = nla_open_nest(skb, TCA_ACT_TAB);
	if (!nest) {
		nl_set_err_msg(extack, "Failed to add new netlink message");
		err = -EINVAL;
		goto out;
	}
	err = tcf_action_walk(net, skb, &dcb, RTM_DELACTION, ops, extack);
	// With nothing flushed there is nothing to announce, so 0 is returned without a notification.
	// Errors take the same way out.
	if (err <= 0)
		goto out;
	nla_close_nest(skb, nest);
	nlmsg_end(skb, nlh);
	nlh->nlmsg_flags |= NLM_F_FROM_ROOT;
	module_put(ops->owner);
	// rtnetlink_send consumes the buffer whether or not it succeeds, so this path must not reach
	// the kfree_skb below.
	err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_WANT_ECHO);
	if (err < 0)
		nl_set_err_msg(extack, "Failed to send TC action flush notification");
	return err < 0 ? err : 0;
out:
	module_put(ops->owner);
	kfree_skb(skb);
	return err;
}

static int tca_action_gd(struct net_namespace *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid, int event,
			 struct netlink_ext_ack *extack)
{
	struct tc_action *actions[TCA_ACT_MAX_PRIO] = {};
	struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
	size_t attr_size = 0;
	struct sk_buff *skb;
	int ret = tcf_action_list_parse(tb, nla, extack);
	if (ret < 0)
		return ret;
	// A delete with NLM_F_FROM_ROOT is a flush: only entry 1 is read, and only its kind matters,
	// not an index.
	if (event == RTM_DELACTION && (n->nlmsg_flags & NLM_F_FROM_ROOT)) {
		if (!tb[1]) {
			nl_set_err_msg(extack, "Invalid netlink attributes while flushing TC action");
			return -EINVAL;
		}
		return tca_action_flush(net, tb[1], n, portid, extack);
	}
	for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
		struct tc_action *a = tcf_action_get_1(net, tb[i], extack);
		if (IS_ERR(a)) {
			ret = (int)PTR_ERR(a);
			goto put;
		}
		actions[i - 1] = a;
		attr_size += tcf_action_dump_size(a);
	}
	attr_size += TCA_ACT_MSG_FIXED;
	skb = nlmsg_new(tca_msg_size(attr_size), GFP_KERNEL);
	if (!skb) {
		ret = -ENOBUFS;
		goto put;
	}
	if (event == RTM_GETACTION) {
		if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, event, 0, 1, nullptr) <= 0) {
			nl_set_err_msg(extack, "Failed to fill netlink attributes while adding TC action");
			kfree_skb(skb);
			ret = -EINVAL;
			goto put;
		}
		// The message holds copies of everything it needs, so the references can go before it is
		// sent.
		tcf_action_put_many(actions);
		ret = rtnl_unicast(skb, net, portid);
		return ret < 0 ? ret : 0;
	}
	// The notification is written before the deletion, since afterwards there may be no action
	// left to describe. The 2 reaches the kind's dump callback as ref and matches the two
	// references that tcf_action_delete drops per action; a get passes 1 for the request's own.
	if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, event, 0, 2, nullptr) <= 0) {
		nl_set_err_msg(extack, "Failed to fill netlink TC action attributes");
		kfree_skb(skb);
		ret = -EINVAL;
		goto put;
	}
	ret = tcf_action_delete(actions);
	if (ret < 0) {
		nl_set_err_msg(extack, "Failed to delete TC action");
		kfree_skb(skb);
		goto put;
	}
	ret = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_WANT_ECHO);
	return ret < 0 ? ret : 0;
put:
	tcf_action_put_many(actions);
	return ret;
}

static int tcf_action_add(struct net_namespace *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid, u32 flags,
			  struct netlink_ext_ack *extack)
{
	struct tc_action *actions[TCA_ACT_MAX_PRIO] = {};
	int init_res[TCA_ACT_MAX_PRIO] = {};
	size_t attr_size = 0;
	int ret = -EAGAIN;

	// -EAGAIN comes from a kind that was just loaded or an index that is in transition, and both
	// usually settle by the next attempt. After 10 attempts the -EAGAIN goes back to the
	// requester.
	for (int tries = 0; tries < TCA_ACT_ADD_TRIES && ret == -EAGAIN; tries++)
		ret = tcf_action_list_create(net, nullptr, nla, nullptr, actions, init_res, &attr_size, flags, 0,
					     extack);
	if (ret < 0)
		return ret;
	// The actions are already published here. A failure to build or send the notification is
	// returned to the requester but does not remove them.
	struct sk_buff *skb = nlmsg_new(tca_msg_size(attr_size), GFP_KERNEL);
	if (!skb) {
		ret = -ENOBUFS;
	} else if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, n->nlmsg_flags, RTM_NEWACTION, 0, 0, extack) <=
		   0) {
		nl_set_err_msg(extack, "Failed to fill netlink attributes while adding TC action");
		kfree_skb(skb);
		ret = -EINVAL;
	} else {
		ret = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_WANT_ECHO);
		if (ret > 0)
			ret = 0;
	}
	// Newly made actions keep the request's reference as their standing one.
	for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
		if (init_res[i] == 0 && tcf_action_put_ref(actions[i], false))
			module_put(actions[i]->ops->owner);
	}
	return ret;
}

static int tc_ctl_action(struct sk_buff *skb, struct nlmsghdr *n, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_ROOT_MAX + 1];
	u32 portid = NL_CB(skb).portid;

	// Reading actions needs no privilege, while creating and deleting them requires CAP_NET_ADMIN.
	if (n->nlmsg_type != RTM_GETACTION && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	if (nlmsg_len(n) < (int)sizeof(struct tcamsg)) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	int ret = __nla_parse(tca, TCA_ROOT_MAX, nlmsg_attrdata(n, sizeof(struct tcamsg)),
			      nlmsg_attrlen(n, sizeof(struct tcamsg)), nullptr, NL_VALIDATE_LIBERAL, extack);
	if (ret < 0)
		return ret;
	if (!tca[TCA_ACT_TAB]) {
		nl_set_err_msg(extack, "Netlink action attributes missing");
		return -EINVAL;
	}
	switch (n->nlmsg_type) {
	case RTM_NEWACTION:
		// Only NLM_F_REPLACE is translated into an action flag. Without it, what happens to an
		// index that already exists is up to the kind's init.
		return tcf_action_add(net, tca[TCA_ACT_TAB], n, portid,
				      (n->nlmsg_flags & NLM_F_REPLACE) ? TCF_ACT_REPLACE : 0, extack);
	case RTM_DELACTION:
	case RTM_GETACTION:
		return tca_action_gd(net, tca[TCA_ACT_TAB], n, portid, n->nlmsg_type, extack);
	default:
		return -EINVAL;
	}
}

// Applies to dump requests only, which are the ones that read the flags and the time delta.
// tc_ctl_action parses the same attributes without a policy, as it uses nothing but the action
// list.
static const struct nla_policy tcaa_policy[TCA_ROOT_MAX + 1] = {
	[TCA_ROOT_UNSPEC] = {},
	[TCA_ROOT_TAB] = {},
	[TCA_ROOT_FLAGS] = {NLA_BITFIELD32, 0, 0,
			    {.bitfield32_valid = TCA_ACT_FLAG_LARGE_DUMP_ON | TCA_ACT_FLAG_TERSE_DUMP}},
	[TCA_ROOT_COUNT] = {},
	[TCA_ROOT_TIME_DELTA] = {NLA_U32, 0, 0, {}},
	[TCA_ROOT_EXT_WARN_MSG] = {},
};

/* The kind named in entry 1 of a dump request's list. */
static const struct tc_action_ops *tc_dump_kind(struct nlattr *list)
{
	// Returns the kind with a module reference, or null. Parse errors are not reported through
	// extack, and tc_dump_action answers a null kind with an empty dump.
	struct nlattr *tb1[TCA_ACT_MAX_PRIO + 1], *tb[TCA_ACT_MAX + 1];

	if (!list || tcf_action_list_parse(tb1, list, nullptr) < 0 || !tb1[1] ||
	    tcf_action_parse(tb, tb1[1], nullptr) < 0 || !tb[TCA_ACT_KIND]) {
		pr_info("tc_dump_action: action bad kind\n");
		return nullptr;
	}
	return tc_lookup_action(tb[TCA_ACT_KIND]);
}

// Runs once per message of a dump, so the request is parsed again each time. Only the resume
// position in word 0 carries over. A non-zero return asks for another round, and 0 ends the dump.
static int tc_dump_action(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_namespace *net = sock_net(skb->sk);
	const struct nlmsghdr *req = cb->request_hdr;
	struct nlattr *tb[TCA_ROOT_MAX + 1];

	if (nlmsg_len(req) < (int)sizeof(struct tcamsg))
		return 0;
	int ret = __nla_parse(tb, TCA_ROOT_MAX, nlmsg_attrdata(req, sizeof(struct tcamsg)),
			      nlmsg_attrlen(req, sizeof(struct tcamsg)), tcaa_policy, NL_VALIDATE_LIBERAL, cb->extack);
	if (ret < 0)
		return ret;
	const struct tc_action_ops *ops = tc_dump_kind(tb[TCA_ACT_TAB]);
	if (!ops)
		return 0;
	u32 root_flags = 0;
	if (tb[TCA_ROOT_FLAGS]) {
		struct nla_bitfield32 bf;
		memcpy(&bf, nla_data(tb[TCA_ROOT_FLAGS]), sizeof(bf));
		root_flags = bf.value;
	}
	cb->words[2] = root_flags;
	// Turns "used within the last N milliseconds" into an absolute time. A delta of 5000 gives the
	// tick count of five seconds ago, and the walk skips actions last used before that.
	cb->words[3] = tb[TCA_ROOT_TIME_DELTA]
			       ? (long)(jiffies - msecs_to_jiffies(nla_get_u32(tb[TCA_ROOT_TIME_DELTA])))
			       : 0;

	unsigned char *b = skb_tail_pointer(skb);
	struct nlmsghdr *nlh = nlmsg_put(skb, NL_CB(cb->request).portid, req->nlmsg_seq, req->nlmsg_type,
					 sizeof(struct tcamsg), 0);
	struct nlattr *count_attr, *nest;
	if (!nlh)
		goto out;
	memset(nlmsg_data(nlh), 0, sizeof(struct tcamsg));
	// The space for the count is reserved ahead of the list, because the number of actions is
	// known only after the walk has filled the message.
	count_attr = nla_reserve(skb, TCA_ROOT_COUNT, sizeof(u32));
	if (!count_attr)
		goto out;
	nest = nla_open_nest(skb, TCA_ACT_TAB);
	if (!nest)
		goto out;
	ret = tcf_action_walk(net, skb, cb, RTM_GETACTION, ops, cb->extack);
	if (ret < 0)
		goto out;
	if (ret > 0) {
		nla_close_nest(skb, nest);
		u32 count = (u32)cb->words[1];
		memcpy(nla_data(count_attr), &count, sizeof(count));
		// Cleared once copied, so that a following message cannot report the count of this one.
		cb->words[1] = 0;
		nlmsg_end(skb, nlh);
		if (NL_CB(cb->request).portid)
			nlh->nlmsg_flags |= NLM_F_MULTI_MSG;
	} else {
		// No action was added, so the header is removed as well. The length is then 0 for an empty
		// buffer, which tells netlink that the dump is complete.
		nlmsg_trim(skb, b);
	}
	module_put(ops->owner);
	return (int)skb->len;
out:
	module_put(ops->owner);
	nlmsg_trim(skb, b);
	return (int)skb->len;
}

int tcf_pedit_nkeys(const struct tc_action *a)
{
	(void)a;
	return 1;
}

// Withdrawn from the driver that goes, a hardware-only action has nowhere left to run: it is deleted.
static void tcf_action_reoffload_del(struct tc_action *p, flow_indr_block_bind_cb_t *cb, void *cb_priv,
				     struct net_namespace *net)
{
	const struct tc_action_ops *ops = p->ops;

	// Stops if the driver could not withdraw the action, if the action may also run in software,
	// or if another driver still holds it. Only an action left with no place to run goes further.
	if (tcf_action_offload_del_ex(p, cb, cb_priv) || !(p->act_flags & TCA_ACT_FLAGS_SKIP_SW) || p->in_hw_count)
		return;
	// The notification is composed first, as the release below may free the action. If it cannot
	// be allocated or filled, the deletion still goes ahead, just unannounced.
	struct sk_buff *skb = alloc_skb(TCA_ACT_MSG_MIN, GFP_KERNEL);
	if (skb) {
		struct tc_action *one[2] = {p, nullptr};
		if (tca_get_fill(skb, one, 0, 0, 0, RTM_DELACTION, 0, 1, nullptr) <= 0) {
			kfree_skb(skb);
			skb = nullptr;
		}
	}
	// A bound or otherwise referenced action is not freed here, and the prepared message is then
	// discarded because no deletion took place. The caller must hold the index-space lock.
	if (tcf_idr_release_flushing(p) == ACT_P_DELETED) {
		module_put(ops->owner);
		if (skb)
			rtnetlink_send(skb, net, 0, RTNLGRP_TC, 0);
	} else if (skb) {
		kfree_skb(skb);
	}
}

// Offers every standalone action in every namespace to a driver that has just appeared, or
// withdraws them from one that is leaving. Failures on single actions are ignored and the walk
// goes on, so 0 does not mean that the driver accepted them all.
int tcf_action_reoffload_cb(flow_indr_block_bind_cb_t *cb, void *cb_priv, bool add)
{
	struct net_namespace *net;
	struct act_net_id *id;

	if (!cb)
		return -EINVAL;
	// The lock order is the namespace list, then the slot list, then one index space at a time.
	// The outer two keep namespaces and slots from changing during the nested walk.
	down_read(&net_rwsem);
	mutex_lock(&act_net_ids_lock);
	list_for_each_entry(net, &net_namespace_list, ns_list_link) {
		list_for_each_entry(id, &act_net_ids, link) {
			struct tc_action_net *tn = (struct tc_action_net *)net_generic_ptr(net, id->id);
			// A namespace may have no state for this slot, so both pointers are tested before use.
			if (!tn || !tn->idrinfo)
				continue;
			struct tcf_idrinfo *idrinfo = tn->idrinfo;
			mutex_lock(&idrinfo->lock);
			unsigned long index = 1;
			for (void *e; (e = idr_get_next_ul(&idrinfo->action_idr, &index)); index++) {
				struct tc_action *p = (struct tc_action *)e;
				// Reservations, and actions that belong to filters.
				if (IS_ERR(p) || (p->act_flags & TCF_ACT_BIND))
					continue;
				if (add)
					tcf_action_offload_add_ex(p, nullptr, cb, cb_priv);
				else
					tcf_action_reoffload_del(p, cb, cb_priv, net);
			}
			mutex_unlock(&idrinfo->lock);
		}
	}
	mutex_unlock(&act_net_ids_lock);
	up_read(&net_rwsem);
	return 0;
}

int tc_action_init(void)
{
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NEWACTION, tc_ctl_action, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_DELACTION, tc_ctl_action, nullptr, 0);
	// Get requests have two handlers: tc_ctl_action answers for named actions, and tc_dump_action
	// serves dump requests for a whole kind.
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_GETACTION, tc_ctl_action, tc_dump_action, 0);
	return 0;
}
subsys_initcall(tc_action_init);
